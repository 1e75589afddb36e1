// A shared library with code of its own, for the process tests to preload
// into a host: any executable mapping the host did not bring itself.
extern "C" int quorPreloadedLibraryMarker() { return 42; }
