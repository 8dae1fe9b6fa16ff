// SPDX-License-Identifier: MIT
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QtGlobal>

namespace vardelin::cli {

// A one-line progress bar on standard error: percentage, MiB/s and time left;
// with a label (several files), percentage and the label.
class ProgressLine {
public:
    void update(qint64 done, qint64 total, const QString &label = {});
    void clear(); // erases the line, before a message

private:
    QElapsedTimer sincePass_;
    QElapsedTimer sinceDrawn_;
    qint64 lastDone_ = -1;
    qint64 lastTotal_ = -1;
    bool drawn_ = false;
};

} // namespace vardelin::cli
