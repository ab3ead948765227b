// The one source of the targets that hold the precompiled headers
// (cmake/Kiv.cmake): it defines nothing.
