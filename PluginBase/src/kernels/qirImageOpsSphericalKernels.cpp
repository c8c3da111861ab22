// Kernel bodies of the spherical operations (work in progress).
