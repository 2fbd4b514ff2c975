// Stands in for an optional outside engine library in the loader tests.
extern "C" __attribute__((visibility("default"))) int fakeEngineAnswer() { return 42; }
