// The processor's 16550-style UART at 0xFFD82300 (byte registers, 4 apart):
// the console.  What it transmits is kept for tests and passed to a sink
// (the terminal, a pipe); what it receives raises its interrupt line while
// receive interrupts are on.  ConsoleLine is the far end of its line on
// one of the program's own descriptors.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "hw/uart.h"
#include "sim/bus.h"
#include "sim/interrupt_controller.h"

namespace sim {

class Uart : public Device {
public:
    static constexpr uint32_t kBase = fw::UART_BASE;
    static constexpr uint32_t kSize = fw::UART_SIZE;
    explicit Uart(InterruptLine line) : m_line(line) {}
    uint32_t Read(uint32_t address, unsigned width) override;
    void Write(uint32_t address, uint32_t value, unsigned width) override;
    void Receive(const std::string& bytes);
    bool ReceivePending() const { return !m_rx.empty(); }
    // The last of what was transmitted, at least kTranscriptTail bytes of
    // it: a console that runs for days keeps no more than this.
    static constexpr size_t kTranscriptTail = 4u << 20;
    const std::string& Transmitted() const { return m_tx; }
    void ClearTransmitted() { m_tx.clear(); }
    // Where transmitted bytes go besides the record (the terminal, a pipe).
    std::function<void(char)> sink;
    // Whether the line behind the sink takes a byte now (none: always).
    // While it does not, the transmitter is busy, as a real one is while it
    // shifts its bytes out: the firmware keeps its text and goes on serving
    // hosts, where a program blocked on its terminal would stop them all.
    std::function<bool()> lineReady;
    uint32_t Divisor() const { return m_dll | m_dlh << 8; }
    uint8_t LineControl() const { return m_lcr; }

private:
    void UpdateLine();
    InterruptLine m_line;
    std::deque<uint8_t> m_rx;
    std::string m_tx;
    uint8_t m_ier = 0, m_lcr = 0, m_mcr = 0, m_fcr = 0, m_dll = 0, m_dlh = 0;
};

// The console's far end on a descriptor of the program (its standard
// output): what the UART sends is held here and written as the descriptor
// takes it, without waiting, so a terminal that falls behind, or a pipe
// nobody reads yet, holds back only the console's text.  Its readiness is
// the UART's lineReady.
class ConsoleLine {
public:
    // Held bytes at which the line is busy: a few console lines.
    static constexpr size_t kHeld = 4096;
    explicit ConsoleLine(int fd);
    ~ConsoleLine();
    ConsoleLine(const ConsoleLine&) = delete;
    ConsoleLine& operator=(const ConsoleLine&) = delete;
    void Put(char c) { m_held.push_back(c); }
    void Put(const std::string& text) { m_held += text; }
    // Writes what the descriptor takes now.
    void Flush();
    bool Ready();
    size_t Held() const { return m_held.size() - m_written; }
    // At the program's end: everything, waiting for the descriptor while it
    // takes something within `patienceMs` (a reader that has stopped for
    // good must not keep the program from ending).
    void Finish(int patienceMs);

private:
    int m_fd;
    bool m_own;       // m_fd is an open of its own, not blocking
    std::string m_held;
    size_t m_written = 0;   // bytes at the front of m_held already written
};

}  // namespace sim
