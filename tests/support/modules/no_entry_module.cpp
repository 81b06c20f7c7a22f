// A loadable library that is not a window backend: it exports no entry point.
extern "C" __attribute__((visibility("default"))) int corvane_not_the_entry() { return 1; }
