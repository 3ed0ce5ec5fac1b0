/*
 * Sets up empty read and write areas and closes the port only after overflow() has tried to send
 * what is pending; a sync() that returns 0 must leave room, because overflow() stores its
 * character straight away.
 */
#include "SerialBufBase.h"

#include <cstddef>

SerialBufBase::SerialBufBase(int size, int timeoutMs)
    : bufferSize(size), readBuffer(new char[static_cast<size_t>(size)]),
      writeBuffer(new char[static_cast<size_t>(size)]), readTimeoutMs(timeoutMs)
{
    setp(writeBuffer.get(), writeBuffer.get() + bufferSize);
    setg(readBuffer.get(), readBuffer.get(), readBuffer.get());
}

SerialBufBase::~SerialBufBase() = default;

bool SerialBufBase::close()
{
    if (!is_open())
        return false;
    const bool flushed =
        !traits_type::eq_int_type(overflow(traits_type::eof()), traits_type::eof());
    const bool closed = closePort();
    setg(readBuffer.get(), readBuffer.get(), readBuffer.get());
    return flushed && closed;
}

SerialBufBase::int_type SerialBufBase::overflow(int_type ch)
{
    if (sync() != 0)
        return traits_type::eof();
    // With eof this only flushes; not_eof() returns a different value, so close() can tell success
    // from failure.
    if (traits_type::eq_int_type(ch, traits_type::eof()))
        return traits_type::not_eof(ch);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
}
