// The proxy's session tests run real peer connections: GLib, GObject, libnice and usrsctp
// keep process-wide allocations (type registries, the shared main context, usrsctp's global
// state) that are never freed by design.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libnice.so\n"
         "leak:libusrsctp.so\n";
}
