// The exported C functions of the library are defined beside the subsystems
// that implement them; this unit anchors the shared library target.
