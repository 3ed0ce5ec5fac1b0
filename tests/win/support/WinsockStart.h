// Winsock for the Windows test programs: the device hub's links and Pd's control connection.
// (Not named Winsock.h: this folder is on the include path, and Windows' file names ignore case.)
#pragma once

// Starts Winsock once per process and leaves it running until the process ends; false if
// it could not be started.
bool startWinsock();
