#pragma once
// A private X server for tests that open windows: started once per process, gone with it.
namespace vl::test {

// The session bus address use_private_display() sets: one that refuses every connection.
inline constexpr const char* kNoSessionBus = "unix:path=/dev/null";

// Starts Xvfb on a free display number and points DISPLAY at it, and leaves the process without
// a session bus (none is autolaunched for the display); no-op after the first call.
void use_private_display();

// Moves this process (and what it starts later) into a network namespace of its own, with
// nothing but a loopback that is down: the real program may then run its connection task
// without reaching any Kelvo. False when the system refuses.
bool enter_private_network();

// Held while a test runs the real program: one instance per user may run at a time, so such
// tests take turns.
class ProgramTurn {
  public:
    ProgramTurn();
    ~ProgramTurn();
    ProgramTurn(const ProgramTurn&) = delete;
    ProgramTurn& operator=(const ProgramTurn&) = delete;

  private:
    int fd_ = -1;
};

}  // namespace vl::test
