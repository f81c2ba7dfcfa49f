// The interrupt controllers of the DOS stand-in.
#include "frontend/dos/dospic.h"
#include "frontend/dos/dospic_internal.h"

#include <atomic>
#include <mutex>

#include "frontend/dos/dosirq.h"

namespace {

struct controller_t {
    uint8_t mask;
    uint8_t in_service = 0;
    long eoi_count = 0;
};

struct pic_state_t {
    std::mutex lock;  // taken after the IRQ lock, never the other way round
    controller_t controllers[2] = {{DOSPIC_MASTER_MASK_AT_BOOT}, {DOSPIC_SLAVE_MASK_AT_BOOT}};
    // Indexed by line (0-15), not by vector number; vector 70h is entry 8.
    std::atomic<dospic_handler_t> vectors[16] = {};
};
pic_state_t pic;

constexpr int cascade_line = 2;

// The line of vector num, -1 when it is no hardware interrupt vector.
int vector_line(int num)
{
    if (num >= 0x08 && num <= 0x0f) {
        return num - 0x08;
    }
    if (num >= 0x70 && num <= 0x77) {
        return num - 0x70 + 8;
    }
    return -1;
}

// Whether a line in service at or above the priority of line keeps it out.
bool blocked(uint8_t in_service, int line)
{
    return (in_service & ((2u << line) - 1)) != 0;
}

// The handler to run for irq, with the lines set in service; null when the
// interrupt is lost.
dospic_handler_t accept(int irq)
{
    std::lock_guard<std::mutex> guard(pic.lock);
    controller_t &master = pic.controllers[0];
    controller_t &slave = pic.controllers[1];
    dospic_handler_t handler = pic.vectors[irq].load(std::memory_order_relaxed);
    // Tested before a service bit is set: without a handler nobody would be there to end the
    // interrupt, and the line would stay blocked.
    if (handler == nullptr) {
        return nullptr;
    }
    if (irq < 8) {
        if ((master.mask & (1u << irq)) != 0 || blocked(master.in_service, irq)) {
            return nullptr;
        }
        master.in_service |= static_cast<uint8_t>(1u << irq);
    } else {
        const int line = irq - 8;
        if ((master.mask & (1u << cascade_line)) != 0 || (slave.mask & (1u << line)) != 0 ||
            blocked(master.in_service, cascade_line) || blocked(slave.in_service, line)) {
            return nullptr;
        }
        master.in_service |= 1u << cascade_line;
        slave.in_service |= static_cast<uint8_t>(1u << line);
    }
    return handler;
}

void end_of_interrupt(controller_t &c)
{
    // Counts the command even when no line is in service.
    c.eoi_count++;
    for (int line = 0; line < 8; line++) {
        if (c.in_service & (1u << line)) {
            c.in_service &= static_cast<uint8_t>(~(1u << line));
            return;
        }
    }
}

}  // namespace

int dospic_irq_vector(int irq)
{
    if (irq >= 0 && irq < 8) {
        return irq + 0x08;
    }
    if (irq >= 8 && irq < 16) {
        return irq + 0x68;
    }
    return -1;
}

int dospic_install_irq(int num, dospic_handler_t handler)
{
    const int line = vector_line(num);
    if (line < 0 || handler == nullptr) {
        return -1;
    }
    dospic_handler_t expected = nullptr;
    // Test and store are one atomic step, so two callers cannot both hook the same vector.
    return pic.vectors[line].compare_exchange_strong(expected, handler) ? 0 : -1;
}

void dospic_remove_irq(int num)
{
    const int line = vector_line(num);
    if (line < 0) {
        return;
    }
    // Handlers run under the IRQ lock, so holding it means none is running.
    const int took = disable();
    pic.vectors[line].store(nullptr, std::memory_order_relaxed);
    // Released only when disable() returned nonzero, so a caller that had interrupts disabled
    // before keeps them so.
    if (took) {
        enable();
    }
}

int dospic_irq_installed(int num)
{
    const int line = vector_line(num);
    return line >= 0 && pic.vectors[line].load(std::memory_order_relaxed) != nullptr ? 1 : 0;
}

int dospic_raise_irq(int irq)
{
    if (irq < 0 || irq >= 16) {
        return 0;
    }
    int ran = 0;
    dosirq_run_handler([&] {
        // The vector is read inside the interrupt context, so dospic_remove_irq cannot unhook the
        // handler between this and the call. The handler's return value is not used.
        dospic_handler_t handler = accept(irq);
        if (handler != nullptr) {
            handler();
            ran = 1;
        }
    });
    return ran;
}

uint8_t dospic_inportb(uint16_t port)
{
    std::lock_guard<std::mutex> guard(pic.lock);
    switch (port) {
    case DOSPIC_MASTER_MASK:
        return pic.controllers[0].mask;
    case DOSPIC_SLAVE_MASK:
        return pic.controllers[1].mask;
    case DOSPIC_MASTER_COMMAND:
        return 0;
    case DOSPIC_SLAVE_COMMAND:
        return 0;
    default:
        return 0xff;
    }
}

void dospic_outportb(uint16_t port, uint8_t value)
{
    std::lock_guard<std::mutex> guard(pic.lock);
    switch (port) {
    case DOSPIC_MASTER_MASK:
        pic.controllers[0].mask = value;
        break;
    case DOSPIC_SLAVE_MASK:
        pic.controllers[1].mask = value;
        break;
    case DOSPIC_MASTER_COMMAND:
    case DOSPIC_SLAVE_COMMAND:
        if (value == DOSPIC_EOI) {
            end_of_interrupt(pic.controllers[port == DOSPIC_MASTER_COMMAND ? 0 : 1]);
        }
        break;
    default:
        break;
    }
}

unsigned dospic_in_service()
{
    std::lock_guard<std::mutex> guard(pic.lock);
    return pic.controllers[0].in_service | (pic.controllers[1].in_service << 8);
}

long dospic_eoi_count(int controller)
{
    std::lock_guard<std::mutex> guard(pic.lock);
    return controller == 0 || controller == 1 ? pic.controllers[controller].eoi_count : 0;
}

void dospic_reset_for_tests()
{
    const int took = disable();
    for (auto &v : pic.vectors) {
        v.store(nullptr, std::memory_order_relaxed);
    }
    {
        std::lock_guard<std::mutex> guard(pic.lock);
        // Assigning a whole controller also clears its service bits and its end-of-interrupt
        // count.
        pic.controllers[0] = {DOSPIC_MASTER_MASK_AT_BOOT};
        pic.controllers[1] = {DOSPIC_SLAVE_MASK_AT_BOOT};
    }
    if (took) {
        enable();
    }
}
