// phase_fixture.h: a temporary mail directory and the scripted server, per test.
#pragma once
#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <vector>
#include "tests/phases/fake_session.h"

class PhaseTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  std::string path(const std::string &name) const { return dir_ + name; }
  std::string read_file(const std::string &name) const;
  void write_file(const std::string &name, const std::string &bytes) const;
  bool exists(const std::string &name) const;
  std::vector<std::string> files() const;   // names in the mail directory, sorted

  // Runs uidl_receive on the report as one read; 0 or -1. Console output is dropped.
  int store(const std::string &report);
  // The stored lines, each from its state byte through its CR.
  static std::vector<std::string> stored_lines();

  // Runs f with standard output captured; returns what it printed.
  template <class F> static std::string console(F f)
  {
    ::testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  std::string dir_;
};

// The report "+OK" with the given lines ("1 abc"...) and its "." line.
std::string report_of(const std::vector<std::string> &lines);
