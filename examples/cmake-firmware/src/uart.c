/* uart.c - the serial port */
#include "board.h"
#include "trace.h"

static unsigned divisor;

void uart_init(unsigned baud)
{
    /* Integer division: for 115200 baud, 48000000 / (16 × 115200) = 48000000 / 1843200 = 26, the
       fraction dropped. */
    divisor = 48000000u / (16u * baud);
    TRACE2(6, uart, 1, "uart: %u baud, divisor %u", baud, divisor);
    trace1(0, dbg, 1, "uart: registers %p", (void *)0);   /* category dbg: inactive */
}

void uart_send(char c)
{
    /* TRACE13 is a two-digit macro, unknown to edition 0.0.1. */
    TRACE13(7, uart, 3, "uart: send '%c' (0x%02x)", c, (unsigned char)c);
}
