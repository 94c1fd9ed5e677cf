#pragma once
// A private X server for tests that open windows: started once per process, gone with it.
namespace vl::test {

// Starts Xvfb on a free display number and points DISPLAY at it; no-op after the first call.
void use_private_display();

}  // namespace vl::test
