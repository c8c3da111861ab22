// Kernel bodies of the resample operations (work in progress).
