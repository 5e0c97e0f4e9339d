// Tasks that run beside the command and are never awaited (the version check, the skill refresh).
//
// Exit policy: the entry never waits for them. When any is still running as the entry ends, the
// entry flushes the standard streams and ends the process at once (std::_Exit), so a task is never
// left running while static objects are destroyed under it. Tasks write their files only through
// the atomic writer, so a task cut off mid-way leaves the previous file, never a half-written one.
#pragma once

#include <functional>
#include <ostream>
#include <string_view>

namespace vyrnacli::internal::background {

// Runs fn on a detached thread; a fault or any exception inside it is swallowed.
void Start(std::function<void()> fn);
// How many started tasks have not finished yet.
int Running();

// What a task prints goes through here: the command's streams end with the entry's run, and a task
// may outlive them. Writes after CloseOutput() are dropped; a write is whole, never interleaved
// with another task's.
void Write(std::ostream& target, std::string_view text);
// Called by the entry before its streams go away; later writes are dropped.
void CloseOutput();
// For tests: opens the gate again.
void ReopenOutput();

}  // namespace vyrnacli::internal::background
