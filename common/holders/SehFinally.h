// A clean-up that also runs while a structured exception (an access violation or a
// RaiseException in code we call but do not own) unwinds through the scope, as __finally does.
// C++ destructors do not run on that unwind and g++ has no __try/__finally, so the holder links
// a frame into the thread's exception chain (FS:[0], i686): its handler lets every exception
// go on, and runs the clean-up on the unwind pass. On a normal exit the destructor unlinks the
// frame and runs the clean-up. The clean-up runs once.
// Use as a local only (the frame must live on the stack), created and destroyed on one thread.
#pragma once
#include <windows.h>
#include <utility>

#if !defined(__i386__)
#error "SehFinally links an i686 exception-registration frame"
#endif

namespace hold {

template <class F>
class SehFinally {
public:
    explicit SehFinally(F f) : f_(std::move(f))
    {
        frame_.self = this;
        frame_.handler = &SehFinally::onException;
        frame_.next = chainHead();
        setChainHead(&frame_);
    }
    ~SehFinally()
    {
        setChainHead(frame_.next);
        run();
    }
    SehFinally(const SehFinally&) = delete;
    SehFinally& operator=(const SehFinally&) = delete;

private:
    using Handler = EXCEPTION_DISPOSITION (__cdecl*)(EXCEPTION_RECORD*, void*, CONTEXT*, void*);
    // The system's EXCEPTION_REGISTRATION_RECORD (next, handler), followed by our own field.
    struct Frame {
        Frame* next;
        Handler handler;
        SehFinally* self;
    };

    void run()
    {
        if (done_) return;
        done_ = true;   // first, so that an exception raised by the clean-up does not repeat it
        f_();
    }

    static EXCEPTION_DISPOSITION __cdecl onException(EXCEPTION_RECORD* record, void* establisher, CONTEXT*, void*)
    {
        if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
            static_cast<Frame*>(establisher)->self->run();
        return ExceptionContinueSearch;
    }

    static Frame* chainHead()
    {
        Frame* head;
        __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head) : : "memory");
        return head;
    }
    static void setChainHead(Frame* head)
    {
        __asm__ __volatile__("movl %0, %%fs:0" : : "r"(head) : "memory");
    }

    Frame frame_;
    F f_;
    bool done_ = false;
};

} // namespace hold
