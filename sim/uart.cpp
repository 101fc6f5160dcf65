#include "sim/uart.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace sim {

uint32_t Uart::Read(uint32_t address, unsigned) {
    bool dlab = m_lcr & 0x80;
    switch (address - kBase) {
    case 0x00:
        if (dlab) return m_dll;
        if (m_rx.empty()) return 0;
        {
            uint8_t b = m_rx.front();
            m_rx.pop_front();
            UpdateLine();
            return b;
        }
    case 0x04: return dlab ? m_dlh : m_ier;
    case 0x08: return m_rx.empty() ? 0x01 : 0x04;  // IIR: none / receive data
    case 0x0C: return m_lcr;
    case 0x10: return m_mcr;
    case 0x14: {
        const bool ready = !lineReady || lineReady();
        return (ready ? 0x60 : 0) | (m_rx.empty() ? 0 : 1);
    }
    default: return 0;
    }
}

void Uart::Write(uint32_t address, uint32_t value, unsigned) {
    uint8_t b = static_cast<uint8_t>(value);
    bool dlab = m_lcr & 0x80;
    switch (address - kBase) {
    case 0x00:
        if (dlab) {
            m_dll = b;
        } else {
            // Trimmed by half its room at a time, so each byte is moved once.
            if (m_tx.size() >= 2 * kTranscriptTail) m_tx.erase(0, m_tx.size() - kTranscriptTail);
            m_tx.push_back(static_cast<char>(b));
            if (sink) sink(static_cast<char>(b));
        }
        break;
    case 0x04:
        if (dlab) {
            m_dlh = b;
        } else {
            m_ier = b;
            UpdateLine();
        }
        break;
    case 0x08: m_fcr = b; break;
    case 0x0C: m_lcr = b; break;
    case 0x10: m_mcr = b; break;
    default: break;
    }
}

void Uart::Receive(const std::string& bytes) {
    for (char c : bytes) m_rx.push_back(static_cast<uint8_t>(c));
    UpdateLine();
}

void Uart::UpdateLine() { m_line.Set((m_ier & 0x01) && !m_rx.empty()); }

namespace {

// A descriptor of the same terminal or pipe that does not block, opened
// anew so that the flag stays off the one the program shares with its
// shell; -1 where there is none (a file, which never blocks, or a socket).
int OpenWithoutWaiting(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) return -1;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

ConsoleLine::ConsoleLine(int fd) : m_fd(OpenWithoutWaiting(fd)), m_own(m_fd >= 0) {
    if (!m_own) m_fd = fd;
}

ConsoleLine::~ConsoleLine() {
    if (m_own) close(m_fd);
}

void ConsoleLine::Flush() {
    while (m_written < m_held.size()) {
        const ssize_t n = write(m_fd, m_held.data() + m_written, m_held.size() - m_written);
        if (n > 0) {
            m_written += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            break;
        } else {
            // The reader is gone for good: the text has nowhere to go.
            m_written = m_held.size();
        }
    }
    // Written bytes leave the front once they are half of what is kept,
    // so each byte is moved once at most.
    if (m_written == m_held.size()) {
        m_held.clear();
        m_written = 0;
    } else if (m_written >= m_held.size() / 2) {
        m_held.erase(0, m_written);
        m_written = 0;
    }
}

bool ConsoleLine::Ready() {
    if (Held() >= kHeld) Flush();
    return Held() < kHeld;
}

void ConsoleLine::Finish(int patienceMs) {
    for (Flush(); Held() > 0; Flush()) {
        pollfd p{m_fd, POLLOUT, 0};
        if (poll(&p, 1, patienceMs) <= 0) return;
    }
}

}  // namespace sim
