// Every export of the engine library as a weak function that does nothing;
// fake_engine.cc replaces the few the tests drive with real definitions.
// wke.h stays out of this file, whose definitions do not match its types.

#define WKE_EXPORT(name) \
  extern "C" __attribute__((weak, visibility("default"))) void* name() { return nullptr; }
#include "webengine/include/wke_exports.inc"
WKE_EXPORT(wkeInitializeEx)
#undef WKE_EXPORT
