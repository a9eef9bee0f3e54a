// Forced into every file of a layer without Asio (see layer.cmake): the pure layers, which take
// bytes and give values, and those that make system calls without the event loop. Any use of
// Asio there, an include included, is an error.
#pragma GCC poison asio
