/* main.c - brings the board up and sends one byte */
#include "board.h"
#include "ring.h"
#include "trace.h"

static struct ring tx;

int main(void)
{
    TRACE0(1, app, 1, "firmware start");
    led_init();
    uart_init(115200);
    ring_put(&tx, 'k');
    led_set(1);
    uart_send('k');
    trace2(0, app, 7, "debug: %u %u", tx.head, RING_SIZE);   /* level 7: inactive */
    TRACE0(2, app, 1, "firmware stop");
    return 0;
}
