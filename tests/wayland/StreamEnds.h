/*
 * Keeps the number of end reports and the text of the latest one under one mutex, so one thread
 * can read while another reports. Calls() and Reason() lock separately: a report may fall between
 * them.
 */
#pragma once

#include <mutex>
#include <string>

#include "PipeWireStream.h"

// Counts what a PipeWire stream tells its listener.
class StreamEnds : public PipeWireStreamListener {
public:
    void OnStreamEnded(const char* reason) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_calls;
        m_reason = reason;
    }
    int Calls() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }
    std::string Reason() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_reason;
    }

private:
    mutable std::mutex m_lock;
    int m_calls = 0;
    std::string m_reason;
};
