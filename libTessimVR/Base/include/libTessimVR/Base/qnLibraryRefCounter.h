#pragma once
// Intrusive reference counting of the library's shared objects. Counts are plain ints:
// an object is shared across threads only when its users serialise the count changes.

class QnRefCounter {
public:
    QnRefCounter() = default;
    // A copy carries the count of its source with it (exception clones rely on this).
    QnRefCounter(const QnRefCounter&) = default;
    QnRefCounter& operator=(const QnRefCounter&) = default;
    virtual ~QnRefCounter() = default;

    int getRefCount() const { return refCount_; }
    void addRef() { ++refCount_; }
    // Drops one reference; the holder that reaches 0 destroys the object.
    void release()
    {
        if (--refCount_ == 0)
            delete this; // the count owns the object; heap allocation is the contract
    }

private:
    int refCount_ = 1; // the creator's reference
};

// One-pointer holder of a QnRefCounter object.
template <class T> class QnRefPtr {
public:
    QnRefPtr() = default;
    // Adopts the reference of a newly created object (its initial count).
    explicit QnRefPtr(T* adopted) : ptr_(adopted) {}
    QnRefPtr(const QnRefPtr& other) : ptr_(other.ptr_)
    {
        if (ptr_)
            ptr_->addRef();
    }
    QnRefPtr(QnRefPtr&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    ~QnRefPtr() { reset(); }

    QnRefPtr& operator=(const QnRefPtr& other)
    {
        T* old = ptr_;
        ptr_ = other.ptr_;
        if (ptr_)
            ptr_->addRef(); // take the new reference before dropping the old one
        if (old)
            old->release();
        return *this;
    }
    QnRefPtr& operator=(QnRefPtr&& other) noexcept
    {
        if (this != &other) {
            reset();
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
        }
        return *this;
    }

    void reset()
    {
        if (ptr_) {
            T* old = ptr_;
            ptr_ = nullptr;
            old->release();
        }
    }
    // Adopts a new object's reference, dropping the held one.
    void reset(T* adopted)
    {
        T* old = ptr_;
        ptr_ = adopted;
        if (old)
            old->release();
    }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    T& operator*() const { return *ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    T* ptr_ = nullptr;
};
