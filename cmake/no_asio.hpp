// Forced into every file of a pure layer (see layer.cmake): these layers take bytes and give
// values, and any use of Asio there, an include included, is an error.
#pragma GCC poison asio
