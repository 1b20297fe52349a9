// The target that compiles the tests' precompiled header (cmake/modules.cmake).
