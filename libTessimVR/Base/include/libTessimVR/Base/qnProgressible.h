#pragma once
// Maps a local fraction 0..1 of its owner's work onto a sub-range of a larger job.

class QnProgressSink {
public:
    virtual ~QnProgressSink() = default;
    // Absolute progress; may be called from several worker threads at once.
    virtual void progress(float value) = 0;
};

class QnProgressible {
public:
    void setProgressRange(QnProgressSink* sink, float start, float end)
    {
        sink_ = sink;
        start_ = start;
        end_ = end;
        if (sink_)
            sink_->progress(start_);
    }
    void setSubRange(const QnProgressible& parent, float from, float to)
    {
        if (!parent.sink_)
            return;
        const float span = parent.end_ - parent.start_;
        sink_ = parent.sink_;
        start_ = parent.start_ + from * span;
        end_ = parent.start_ + to * span;
        sink_->progress(start_);
    }
    // Not clamped.
    void setProgress(float fraction) const
    {
        if (sink_)
            sink_->progress(start_ + (end_ - start_) * fraction);
    }

    float getProgressStart() const { return start_; }
    float getProgressEnd() const { return end_; }
    QnProgressSink* getProgressSink() const { return sink_; }

private:
    float start_ = 0.0f;
    float end_ = 1.0f;
    QnProgressSink* sink_ = nullptr;
};
