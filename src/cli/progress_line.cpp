// SPDX-License-Identifier: MIT
#include "cli/progress_line.h"

#include <QString>

#include <cstdio>

namespace vardelin::cli {

// A pass restarts its timer when done goes backwards or total moves between negative (key
// derivation) and non-negative; drawing is limited to once per 100 ms, except for the frame where
// done reaches total.
void ProgressLine::update(qint64 done, qint64 total, const QString &label)
{
    // A new pass starts over: after key derivation, and when decrypting turns from checking to writing.
    if (!sincePass_.isValid() || done < lastDone_ || (total >= 0) != (lastTotal_ >= 0))
        sincePass_.start();
    lastDone_ = done;
    lastTotal_ = total;
    const bool finished = total >= 0 && done == total;
    // The finished frame is always drawn, so the bar ends at 100% even when it comes within 100 ms
    // of the previous one.
    if (sinceDrawn_.isValid() && sinceDrawn_.elapsed() < 100 && !finished)
        return;
    sinceDrawn_.start();

    QString line;
    if (total < 0) {
        line = QStringLiteral("deriving the key from the password…");
    } else {
        constexpr int kWidth = 30;
        // A total of 0 counts as complete, which avoids a division by zero. Example: done 15 of 60
        // gives 0.25, so 7 of 30 marks (int(7.5)) and 25%.
        const double fraction = total == 0 ? 1.0 : double(done) / double(total);
        const int filled = int(fraction * kWidth);
        const double seconds = double(sincePass_.nsecsElapsed()) / 1e9;
        const double rate = seconds > 0 ? double(done) / seconds : 0; // bytes per second
        // The time left is the remaining bytes divided by the rate: 30 MiB left at 10 MiB/s gives
        // 3 s, shown as 0:03.
        const qint64 left = rate > 0 ? qint64(double(total - done) / rate) : 0;
        const QString bar = QStringLiteral("[%1%2] %3%")
                                .arg(QString(filled, u'#'), QString(kWidth - filled, u'.'))
                                .arg(int(fraction * 100), 3);
        // Several files: the rate would mix bytes with key derivations.
        line = !label.isEmpty() ? bar + QStringLiteral("  ") + label
                                : bar + QStringLiteral("  %1 MiB/s  %2:%3 left")
                                            .arg(rate / (1024.0 * 1024.0), 7, 'f', 1)
                                            .arg(left / 60)
                                            .arg(left % 60, 2, 10, QLatin1Char('0'));
    }
    // \r returns to the start of the line and ESC[K erases to its end, so each frame overwrites
    // the last without a newline.
    std::fprintf(stderr, "\r\033[K%s", line.toUtf8().constData());
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressLine::clear()
{
    // With no line drawn since the last clear, nothing is written.
    if (!drawn_)
        return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
}

} // namespace vardelin::cli
