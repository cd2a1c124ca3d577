// param_name.h: readable names for parameterised tests, made from each case's own label, so
// that a failing case says which one it is and the name is the same in every build (the
// default is the parameter's index, or its raw bytes and pointers).
//
//   INSTANTIATE_TEST_SUITE_P(Set, Suite, ::testing::ValuesIn(cases),
//                            [](const auto &info) { return param_name(info.param.what); });
//
// GoogleTest allows only letters, digits and '_' in a name: every run of other characters
// becomes one '_', and none is left at either end. A sign quoted on its own ('#') is what a
// label is about, so it is spelled out ("hash") rather than dropped. Two labels that still
// read the same make GoogleTest refuse to run the suite, naming the duplicate.
#pragma once
#include <string>

inline const char *param_sign_name(char c) {
  switch (c) {
    case '#': return "hash";
    case ';': return "semicolon";
    case '=': return "equals";
    case '/': return "slash";
    case '\\': return "backslash";
    case ':': return "colon";
    case ',': return "comma";
    case '.': return "dot";
    case '?': return "question_mark";
    case '"': return "quote";
    case ' ': return "blank";
    default: return nullptr;
  }
}

inline std::string param_name(const char *label) {
  std::string name;
  bool gap = false;
  auto add = [&](const std::string &word) {
    if (gap && !name.empty()) name += '_';
    gap = false;
    name += word;
  };
  for (const char *p = label; *p; p++) {
    char c = *p;
    const char *sign = c == '\'' && p[1] && p[2] == '\'' ? param_sign_name(p[1]) : nullptr;
    if (sign) {
      gap = true;
      add(sign);
      gap = true;
      p += 2;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      add(std::string(1, c));
    } else {
      gap = true;
    }
  }
  return name;
}
