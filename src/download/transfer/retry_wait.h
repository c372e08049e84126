#pragma once
// The waits between tries of a broken transfer: how long, what the size panel says meanwhile,
// and the wait itself, which sleeps until its time is up or the job is to end.

#include <chrono>
#include <optional>
#include <string>

#include "download/progress.h"
#include "event/stop_signal.h"

namespace clipwell {

// What the size panel says while a try waits: "Retry in 4 s (try 2 of 10)".
std::string reconnect_note(long seconds, int number, int tries);

// The wait a "Retry-After" value asks for, in seconds or as a date; none where it asks nothing.
std::optional<std::chrono::seconds> parse_retry_after(const std::string& value);

// Waits for wait before try number of tries, the countdown in the size panel each second, in a
// local event loop: the window and the other connections go on meanwhile. False when stop was
// raised first, which ends the wait at once.
bool wait_between_tries(std::chrono::milliseconds wait, int number, int tries, TStopSignal& stop,
                        TTransferProgress& progress);

}  // namespace clipwell
