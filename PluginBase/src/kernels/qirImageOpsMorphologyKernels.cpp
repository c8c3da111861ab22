// Kernel bodies of the morphology operations (work in progress).
