/* led.c - the status LED */
#include "board.h"
#include "trace.h"

static int led_state;

void led_init(void)
{
    led_state = 0;
    TRACE0(4, led, 2, "led: init");
}

void led_set(int on)
{
    led_state = on;
    /* Active trace point number 5; its %s argument reads the state just stored. */
    TRACE1(5, led, 1, "led: %s", led_state ? "on" : "off");
}
