; rx_segment.asm: the receiver segment: the receive pool, the receiver's parameter words,
; the packet driver's receive upcall pkt_upcall and its setter pkt_upcall_setup.
;
; 16-bit real-mode code, assembled into a flat image of the whole segment. The driver calls
; pkt_upcall at interrupt time with its own DS, so everything the receiver needs is read
; through CS. It calls nothing, takes no decisions about frames and uses three words of the
; driver's stack besides the return address.

        cpu     8086
        bits    16
        org     0
%include "layout.inc"

; Ten rx_buf records of flag byte, spare byte and RX_DATA_LEN data bytes, all zero.
rx_pool:
        times   RX_POOL_SIZE db 0

%if ($ - $$) != RX_PARAMS_OFFSET
%error "upcall_params must start at 0x3E94"
%endif

; Set by pkt_upcall_setup before the receiver is registered. All zero until then, so a
; receiver called too early refuses every frame (data length 0, no buffers).
upcall_params:
up_count:       dw      0       ; number of buffers
up_data_len:    dw      0       ; data bytes per buffer; stride is this + 2
up_pool_off:    dw      0       ; offset of buffer 0's flag byte
up_pool_seg:    dw      0       ; segment of the pool

%if ($ - $$) != RX_UPCALL_OFFSET
%error "pkt_upcall must start at 0x3E9C"
%endif

; First call (AL = 0): CX = frame length. Returns ES:DI = data area of the lowest free
; buffer, or 0:0 to make the driver drop the frame. No flag changes.
; Second call (AL != 0): DS:SI = the data area handed out; marks its flag byte 1.
; Everything but ES, DI (first call) and AL comes back as it went in, the flags included.
pkt_upcall:
        pushf
        cli                             ; until popf: IF goes back to the driver's value
        or      al, al
        jnz     .second

        push    cx
        push    ds
        cmp     cx, [cs:up_data_len]
        ja      .refuse
        mov     cx, [cs:up_count]
        jcxz    .refuse
        mov     di, [cs:up_pool_off]
        mov     ds, [cs:up_pool_seg]
.scan:
        cmp     byte [di], 0
        je      .found
        add     di, [cs:up_data_len]
        add     di, 2
        loop    .scan
.refuse:
        xor     di, di
        mov     es, di
        jmp     short .first_done
.found:
        mov     es, [cs:up_pool_seg]
        add     di, 2                   ; past flag and spare
.first_done:
        pop     ds
        pop     cx
        popf
        retf

.second:
        or      si, si
        jz      .second_done            ; the driver calls again after a refusal
        mov     byte [si-2], 1
.second_done:
        popf
        retf

%if ($ - $$) > RX_SETUP_OFFSET
%error "pkt_upcall has grown into pkt_upcall_setup"
%endif
        times   RX_SETUP_OFFSET - ($ - $$) db 0x90

; pkt_upcall_setup(pool offset, pool segment, count, data length): far call, the four
; words on the stack with the pool offset lowest; the caller removes them. Keeps every
; register but writes the four parameter words.
pkt_upcall_setup:
        push    bp
        mov     bp, sp
        push    ax
        mov     ax, [bp+6]
        mov     [cs:up_pool_off], ax
        mov     ax, [bp+8]
        mov     [cs:up_pool_seg], ax
        mov     ax, [bp+10]
        mov     [cs:up_count], ax
        mov     ax, [bp+12]
        mov     [cs:up_data_len], ax
        pop     ax
        pop     bp
        retf
