// Kernel bodies of the filter operations (work in progress).
