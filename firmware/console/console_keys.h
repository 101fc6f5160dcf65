// Console character handling: flow control, Ctrl-E, line editing with
// echo, the hand-over of completed lines to the menus, the double Ctrl-C
// reset, the service phrases and hidden commands, and the diagnostic hot
// keys.
#pragma once

#include <cstdint>

namespace fw {

// One received byte; runs in the UART receive service of the fast
// interrupt.
void HandleConsoleCharacter(uint8_t bChar);
// Keys typed before their screen was shown, handed on (main loop) once it
// is, until one of them calls for another screen.
void HandOnTypedAheadKeys();
// Keys kept until their screen is shown.
uint32_t dGetTypedAheadKeyCount();
// TRUE when keys wait and the screen they wait for is shown: the
// background pass then hands them on (RunPendingMenuCall).
uint8_t fAreTypedAheadKeysDue();
// A new session starts without them.
void DropTypedAheadKeys();
// The management protocol gives the console back to the menus.
void OpenMainMenu();

}  // namespace fw
