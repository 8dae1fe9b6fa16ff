// Throughput of the encrypt and decrypt commands beside MD5 alone over the
// same file, with peak memory. Usage: vardelin-bench [MiB] [folder]
#include "encfile/decrypt_command.h"
#include "encfile/digest.h"
#include "encfile/encrypt_command.h"
#include "stream/key_derivation.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>

namespace {

class BenchHost : public vardelin::encfile::CommandHost {
public:
    QString file, save;
    QString fileNameText() override { return file; }
    QString passwordText() override { return QStringLiteral("benchmark password"); }
    std::optional<QString> askSaveFileName() override { return save; }
    void showMessage(const QString &, vardelin::encfile::MessageIcon, const QString &) override {}
};

// Peak resident memory since the last reset, in MiB (Linux only; -1 elsewhere).
double peakRssMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

void resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

double seconds(const QElapsedTimer &t) { return double(t.nsecsElapsed()) / 1e9; }

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 mib = args.size() > 1 ? args[1].toLongLong() : 1024;
    QTemporaryDir dir(args.size() > 2 ? args[2] + QStringLiteral("/vardelin-bench-XXXXXX")
                                      : QStringLiteral("vardelin-bench-XXXXXX"));
    QTextStream out(stdout);
    if (mib <= 0 || !dir.isValid()) {
        out << "usage: vardelin-bench [MiB] [folder]\n";
        return 1;
    }
    const QString plain = dir.filePath("plain"), enc = dir.filePath("enc"), dec = dir.filePath("dec");
    {
        QFile f(plain);
        f.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 i = 0; i < mib; ++i) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            f.write(block);
        }
    }
    const double mb = double(mib) * 1048576.0 / 1e6;

    QElapsedTimer t;
    t.start();
    {
        QFile f(plain);
        f.open(QIODevice::ReadOnly);
        vardelin::encfile::Md5Text md5;
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 n; (n = f.read(block.data(), block.size())) > 0;)
            md5.add(QByteArrayView(block.constData(), n));
        md5.text();
    }
    const double md5Time = seconds(t);

    const auto cost = vardelin::stream::KdfCost::moderate();
    t.restart();
    vardelin::stream::StreamKeys keys;
    vardelin::stream::deriveStreamKeys("benchmark password", vardelin::stream::randomSalt(), cost, keys);
    const double kdfTime = seconds(t);

    BenchHost host;
    host.file = plain;
    host.save = enc;
    resetPeakRss();
    t.restart();
    const bool encOk = vardelin::encfile::runEncrypt(host, cost) == vardelin::encfile::CommandStatus::Succeeded;
    const double encTime = seconds(t);
    const double encPeak = peakRssMiB();

    host.file = enc;
    host.save = dec;
    resetPeakRss();
    t.restart();
    const bool decOk = vardelin::encfile::runDecrypt(host) == vardelin::encfile::CommandStatus::Succeeded;
    const double decTime = seconds(t);
    const double decPeak = peakRssMiB();

    out << QString::asprintf("file: %lld MiB; key derivation (Argon2id ops %u, %u MiB): %.2f s\n", mib,
                             cost.opsLimit, cost.memLimitKiB / 1024, kdfTime);
    out << QString::asprintf("%-8s %9s %9s %14s %12s %10s\n", "step", "wall s", "MB/s", "MB/s w/o KDF",
                             "ratio to MD5", "peak MiB");
    out << QString::asprintf("%-8s %9.2f %9.0f %14s %12s %10s\n", "md5", md5Time, mb / md5Time, "", "1.00", "");
    const auto row = [&](const char *name, double time, int kdfRuns, double peak, bool ok) {
        const double net = time - kdfRuns * kdfTime;
        out << QString::asprintf("%-8s %9.2f %9.0f %14.0f %12.2f %10.0f%s\n", name, time, mb / time, mb / net,
                                 md5Time / net, peak, ok ? "" : "  FAILED");
    };
    row("encrypt", encTime, 1, encPeak, encOk);
    row("decrypt", decTime, 1, decPeak, decOk);
    return encOk && decOk ? 0 : 1;
}
