; stub_startup.asm: the entry code of ZOLMAR's loader stub.
;
; DOS enters here (offset 0, CS = this code's own segment, the paragraph right behind the
; receiver segment) with DS = ES = the PSP segment, on the loader's stack. The image's load
; segment, paragraph 0 of the image and so the receiver segment, is PSP + 0x10. The code
; points the receiver at its pool and jumps to the loader with the machine state DOS gave
; the program, so the loader finds its PSP and stack as if it had been entered directly.

        cpu     8086
        bits    16
        org     0
%include "layout.inc"

start:
        pushf
        push    ax
        push    ds
        push    es

        mov     ax, ds
        add     ax, 0x10                ; the load segment
        mov     [cs:setup_vector + 2], ax
        add     ax, STUB_LOADER_PARA
        mov     [cs:loader_vector + 2], ax

        mov     ax, RX_DATA_LEN         ; pkt_upcall_setup(0, load segment, 10, 1600)
        push    ax
        mov     ax, RX_BUF_COUNT
        push    ax
        push    word [cs:setup_vector + 2]
        xor     ax, ax
        push    ax
        call    far [cs:setup_vector]
        add     sp, 8

        pop     es
        pop     ds
        pop     ax
        popf
        jmp     far [cs:loader_vector]

setup_vector:   dw      RX_SETUP_OFFSET, 0
loader_vector:  dw      STUB_LOADER_ENTRY, 0
