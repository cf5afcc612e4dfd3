// Boost.JSON is used header-only; its definitions are compiled once, here, and
// every other file includes only the ordinary headers.
#include <boost/json/src.hpp>
