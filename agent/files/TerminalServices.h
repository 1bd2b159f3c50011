// The agent library's terminal-services probe (also behind WTS.hasTerminalServicesNative).
#pragma once

// 1 when the machine runs terminal services, 0 otherwise (always 0 on Windows 9x).
int detectTerminalServices();
