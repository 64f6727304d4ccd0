#ifndef VORLENT_ZMQ_ZMQUTIL_H
#define VORLENT_ZMQ_ZMQUTIL_H

#include <string>

/** Reports a ZeroMQ failure as a debug line of the "zmq" category, with the library's text for
 *  the current errno; nothing else. Never throws. */
void zmqError(const std::string& text);

#endif // VORLENT_ZMQ_ZMQUTIL_H
