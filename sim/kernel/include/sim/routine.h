// A routine the kernel runs later: a DPC, an interrupt service routine, a
// model's hardware event. Unlike std::function it moves but never copies,
// and it keeps a callable of up to six pointers inside itself. Models
// schedule one or more routines for every byte on a wire, and under the
// sanitizers an allocation for each was a large part of what a simulated
// byte cost.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace sim {

class Routine {
  public:
    Routine() noexcept = default;
    Routine(std::nullptr_t) noexcept {}
    template <typename F, typename Callable = std::decay_t<F>,
              typename = std::enable_if_t<!std::is_same_v<Callable, Routine> && std::is_invocable_v<Callable&>>>
    Routine(F&& f) {
        if constexpr (kFitsInside<Callable>) {
            new (storage_) Callable(std::forward<F>(f));
            ops_ = &kInsideOps<Callable>;
        } else {
            *reinterpret_cast<Callable**>(storage_) = new Callable(std::forward<F>(f));
            ops_ = &kOutsideOps<Callable>;
        }
    }
    Routine(Routine&& other) noexcept { TakeFrom(other); }
    Routine& operator=(Routine&& other) noexcept {
        if (this != &other) {
            Reset();
            TakeFrom(other);
        }
        return *this;
    }
    Routine& operator=(std::nullptr_t) noexcept {
        Reset();
        return *this;
    }
    Routine(const Routine&) = delete;
    Routine& operator=(const Routine&) = delete;
    ~Routine() { Reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }
    void operator()() {
        if (ops_ == nullptr) throw std::bad_function_call();
        ops_->invoke(storage_);
    }

  private:
    struct Ops {
        void (*invoke)(void* storage);
        // Moves the callable from one storage to another, ending the first.
        void (*relocate)(void* from, void* to) noexcept;
        void (*destroy)(void* storage) noexcept;
    };
    static constexpr size_t kInsideSize = 6 * sizeof(void*);
    template <typename F>
    static constexpr bool kFitsInside = sizeof(F) <= kInsideSize && alignof(F) <= alignof(std::max_align_t) &&
                                        std::is_nothrow_move_constructible_v<F>;

    template <typename F>
    static constexpr Ops kInsideOps = {
        [](void* storage) { (*static_cast<F*>(storage))(); },
        [](void* from, void* to) noexcept {
            new (to) F(std::move(*static_cast<F*>(from)));
            static_cast<F*>(from)->~F();
        },
        [](void* storage) noexcept { static_cast<F*>(storage)->~F(); },
    };
    template <typename F>
    static constexpr Ops kOutsideOps = {
        [](void* storage) { (**static_cast<F**>(storage))(); },
        [](void* from, void* to) noexcept { *static_cast<F**>(to) = *static_cast<F**>(from); },
        [](void* storage) noexcept { delete *static_cast<F**>(storage); },
    };

    void TakeFrom(Routine& other) noexcept {
        if (other.ops_ == nullptr) return;
        other.ops_->relocate(other.storage_, storage_);
        ops_ = other.ops_;
        other.ops_ = nullptr;
    }
    void Reset() noexcept {
        // Empty before the callable's destructor runs, for a destructor that
        // looks at this routine.
        const Ops* ops = ops_;
        ops_ = nullptr;
        if (ops != nullptr) ops->destroy(storage_);
    }

    alignas(std::max_align_t) unsigned char storage_[kInsideSize];
    const Ops* ops_ = nullptr;
};

}  // namespace sim
