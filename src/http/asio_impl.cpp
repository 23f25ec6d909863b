// Asio's and Beast's compiled code, built here once for the whole program
// instead of inline in every unit that uses them: the build defines
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION for
// the units that include them (see http/net.h).

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
