// The reader thread when the heap fails it: whatever throws in the reader before it meets
// start() must end as a failed open with its text, not as std::terminate (which would take
// Pd down with the patch) and not as a start() that never returns.
//
// The faults are real bad_alloc exceptions: this program replaces the global allocation
// functions, which fail on purpose from the n-th allocation made by any thread other than
// the test's own once armed, and are plain malloc/free otherwise. The library itself carries
// no seam.
#include "PortErrorText.h"
#include "ProcInfo.h"
#include "PtyPair.h"
#include "SensorReader2.h"
#include "Threads.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace
{

std::atomic<long> failFrom{0}; // 0: allocations never fail
std::atomic<long> foreignAllocations{0};
std::atomic<std::thread::id> testThread{};

void *allocate(std::size_t n)
{
    const long from = failFrom.load(std::memory_order_relaxed);
    if (from != 0 && std::this_thread::get_id() != testThread.load() &&
        foreignAllocations.fetch_add(1) + 1 >= from)
        throw std::bad_alloc();
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

// Arms the allocation failures for its lifetime: from the n-th allocation off the test's
// thread on, every one fails (LONG_MAX: none fails, they are only counted).
class FailAllocations
{
public:
    explicit FailAllocations(long from)
    {
        testThread.store(std::this_thread::get_id());
        foreignAllocations.store(0);
        failFrom.store(from);
    }
    ~FailAllocations() { failFrom.store(0); }
    FailAllocations(const FailAllocations &) = delete;
    FailAllocations &operator=(const FailAllocations &) = delete;
    long counted() const { return foreignAllocations.load(); }
};

// start() must return; if it does not within the limit, the test ends here with its name
// (the model could not be destroyed anyway: its reader would be waiting for start()).
bool startWithin(SensorReader2 &model, int seconds)
{
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    const char *name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; })) {
            std::fprintf(stderr,
                         "[  FAILED  ] ReaderFaultTest.%s: start() did not return in %d s\n", name,
                         seconds);
            std::_Exit(1);
        }
    });
    const bool started = model.start();
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_one();
    watchdog.join();
    return started;
}

} // namespace

void *operator new(std::size_t n)
{
    return allocate(n);
}
void *operator new[](std::size_t n)
{
    return allocate(n);
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}

// Every allocation the reader makes before it meets start() is made to fail in turn (and all
// after it, so the way out cannot allocate either).
TEST(ReaderFaultTest, AnAllocationFailureBeforeStartReturnsIsAFailedOpenWithItsText)
{
    const int threadsBefore = testsupport::baselineThreadCount();
    long readerAllocations = 0;
    {
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        SensorReader2 model;
        model.setDevice(pty.path());
        FailAllocations count(LONG_MAX);
        ASSERT_TRUE(startWithin(model, 10)) << model.lastError();
        readerAllocations = count.counted();
    }
    std::printf("reader_allocations_before_start: %ld allocations\n", readerAllocations);
    ASSERT_GE(readerAllocations, 2) << "the stream's two buffers at least";

    for (long n = 1; n <= readerAllocations; ++n) {
        SCOPED_TRACE("allocations fail from the reader's number " + std::to_string(n) + " on");
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        {
            auto model = std::make_unique<SensorReader2>();
            model->setDevice(pty.path());
            FailAllocations fail(n);
            EXPECT_FALSE(startWithin(*model, 10));
            EXPECT_EQ(model->lastError(), "Failed to open device");
            EXPECT_EQ(model->startFailure(), StartFailure::CannotOpen);
            EXPECT_EQ(model->systemError(), outOfMemoryError());
            EXPECT_EQ(testsupport::countFdsTo(pty.path()), 1) << "the port was left open";
            model.reset();
        }
        EXPECT_TRUE(testsupport::threadCountBackTo(threadsBefore));
        // Nothing of the failed start holds the port: a new model opens it and sends.
        SensorReader2 next;
        next.setDevice(pty.path());
        EXPECT_TRUE(startWithin(next, 10)) << next.lastError();
        EXPECT_EQ(pty.receive(1000, 3), std::string("\xFF\x08\x01", 3));
    }
}
