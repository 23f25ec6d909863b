// The unit of the targets that own a shared precompiled header
// (cmake/Precompiled.cmake); it has nothing of its own.
