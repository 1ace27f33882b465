// Debian's Boost 1.81 ships JSON and URL as sources only: compile them once here.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
