/*
 * Logs ZeroMQ failures from errno, so callers report before further library calls.
 */
#include <zmq/zmqutil.h>

#include <logging.h>

#include <zmq.h>

#include <cerrno>

void zmqError(const std::string& text)
{
    LogCategoryMessage(VLLog::ZMQ, VLLog::Level::Debug, "Error: %s, msg: %s\n", text, zmq_strerror(errno));
}
