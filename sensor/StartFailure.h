// Why a model's start() failed, as a kind the host decides by, and the words that tell the
// user what happened. The fixed console texts come from here and nowhere else.
#pragma once

#include <string>

enum class StartFailure {
    None,            // started, or not tried yet
    NoDevice,        // no device path given
    CannotOpen,      // the port did not open or take its line settings
    SettingsNotSent, // the port opened, the settings message did not go out
    NoReaderThread,  // the reader thread could not be started, or made cancellable
};

// The fixed text of each kind, as the console shows it after "kolvar~: "; "" for None.
const char *startFailureText(StartFailure kind);

// A failure that a wrong or missing port name may explain: the host then lists the ports.
bool portMayBeWrong(StartFailure kind);

// The line that says in words what happened, without the class prefix:
// "/dev/ttyACM3: no such device". Empty where the fixed text says all. `systemError` is the
// system's error of the failed open or write (errno, or the Win32 code). The device name is
// shortened so that the line stays well inside Pd's 1000-byte console line.
std::string startFailureReason(StartFailure kind, unsigned long systemError,
                               const std::string &device);
