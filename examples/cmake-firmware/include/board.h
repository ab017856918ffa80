/* board.h - the drivers of the board */
#ifndef BOARD_H
#define BOARD_H

void led_init(void);
void led_set(int on);
void uart_init(unsigned baud);
void uart_send(char c);

#endif
