// vardelin-cli end to end: round trip, exit statuses, messages on standard
// error, and OUT written only when allowed.
#include "test_support.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct Run {
    int exitCode = -1;
    QString err;
    QString out;
};

Run cli(const QStringList &args)
{
    QProcess p;
    p.setStandardInputFile(QProcess::nullDevice()); // no terminal to ask on
    p.start(qEnvironmentVariable("VARDELIN_CLI"), args);
    p.waitForFinished(120000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardError()), QString::fromUtf8(p.readAllStandardOutput())};
}

} // namespace

class CliTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    QByteArray plain_ = vardelin::test::randomBytes(150000, 3);
    QString p(const QString &name) const { return dir_.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(vardelin::test::writeFile(p("plain"), plain_));
        // Only the first line is the password; a CR LF ending is no part of it.
        QVERIFY(vardelin::test::writeFile(p("pw"), "秘密 word\r\nsecond line is ignored\n"));
        QVERIFY(vardelin::test::writeFile(p("pw-lf"), "秘密 word\n"));
        QVERIFY(vardelin::test::writeFile(p("wrong"), "other\n"));
        const Run run = cli({"encrypt", "--password-file", p("pw"), "--strength", "interactive", p("plain"), p("enc")});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err.trimmed(), "创建加密文件“" + p("enc") + "”成功！");
    }

    void roundTrip()
    {
        const Run run = cli({"decrypt", "--password-file", p("pw-lf"), p("enc"), p("dec")});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err.trimmed(), "创建解密文件“" + p("dec") + "”成功！");
        QCOMPARE(vardelin::test::readFile(p("dec")), plain_);
        QVERIFY(!run.err.contains("MB/s")); // no progress line when standard error is not a terminal
    }

    void interruptLeavesNothingBehind()
    {
        QTemporaryDir out;
        QProcess process;
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(qEnvironmentVariable("VARDELIN_CLI"),
                      {"encrypt", "--password-file", p("pw"), "--strength", "sensitive", p("plain"), out.filePath("big.vdl")});
        // The sensitive key derivation takes seconds: interrupt while it runs.
        QVERIFY(process.waitForStarted());
        QTest::qWait(500);
        QCOMPARE(process.state(), QProcess::Running);
        process.terminate(); // SIGTERM, handled as Ctrl-C
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitCode(), 130);
        QCOMPARE(vardelin::test::entriesOf(out.path()), QStringList());
    }

    void failuresHaveTheirOwnStatusAndMessage_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        const QString pw = p("pw");
        QTest::newRow("wrong password") << QStringList{"decrypt", "--password-file", p("wrong"), p("enc"), p("o")} << 22 << "不正确的密码！";
        QTest::newRow("not encrypted") << QStringList{"decrypt", "--password-file", pw, p("plain"), p("o")} << 21 << "指定文件不是加密文件！";
        QTest::newRow("tampered") << QStringList{"decrypt", "--password-file", pw, p("cut"), p("o")} << 23 << "文件已经被非法篡改！";
        QTest::newRow("missing to decrypt") << QStringList{"decrypt", "--password-file", pw, p("none"), p("o")} << 20 << "打开指定加密文件失败！";
        QTest::newRow("missing to encrypt") << QStringList{"encrypt", "--password-file", pw, p("none"), p("o")} << 10 << "指定文件不存在！";
        QTest::newRow("into itself") << QStringList{"encrypt", "--password-file", pw, "--force", p("plain"), p("plain")} << 12 << "不能用加密文件覆盖原文件！";
        QTest::newRow("missing folder") << QStringList{"encrypt", "--password-file", pw, "--strength", "interactive", p("plain"), p("nofolder/o")} << 13 << "创建加密文件失败！";
        QTest::newRow("output exists") << QStringList{"decrypt", "--password-file", pw, p("enc"), p("plain")} << 2 << "--force";
        QTest::newRow("no terminal, no password file") << QStringList{"decrypt", p("enc"), p("o")} << 3 << "--password-file";
        QTest::newRow("unreadable password file") << QStringList{"decrypt", "--password-file", p("none"), p("enc"), p("o")} << 3 << "password";
        QTest::newRow("unknown command") << QStringList{"shred", p("enc"), p("o")} << 1 << "unknown command";
        QTest::newRow("missing OUT") << QStringList{"encrypt", p("plain")} << 1 << "Usage";
        QTest::newRow("strength when decrypting") << QStringList{"decrypt", "--strength", "sensitive", p("enc"), p("o")} << 1 << "--strength";
        QTest::newRow("unknown strength") << QStringList{"encrypt", "--strength", "max", p("plain"), p("o")} << 1 << "strength";
        QTest::newRow("password on the command line") << QStringList{"encrypt", "--password", "x", p("plain"), p("o")} << 1 << "unknown option";
    }
    void failuresHaveTheirOwnStatusAndMessage()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        const QByteArray enc = vardelin::test::readFile(p("enc"));
        QVERIFY(vardelin::test::writeFile(p("cut"), enc.left(enc.size() - 10)));
        const Run run = cli(args);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        QVERIFY(!QFile::exists(p("o")));
        QCOMPARE(vardelin::test::readFile(p("plain")), plain_);
    }

    void forceReplacesAnExistingOutput()
    {
        QVERIFY(vardelin::test::writeFile(p("existing"), "old"));
        QCOMPARE(cli({"decrypt", "--password-file", p("pw"), p("enc"), p("existing")}).exitCode, 2);
        QCOMPARE(vardelin::test::readFile(p("existing")), QByteArray("old"));
        QCOMPARE(cli({"decrypt", "--password-file", p("pw"), "--force", p("enc"), p("existing")}).exitCode, 0);
        QCOMPARE(vardelin::test::readFile(p("existing")), plain_);
    }

    void helpListsTheExitStatuses()
    {
        const Run run = cli({"--help"});
        QCOMPARE(run.exitCode, 0);
        for (const char *code : {"  0  success", "  2  OUT exists", " 22  wrong password", " 23  IN has been damaged"})
            QVERIFY2(run.out.contains(QLatin1String(code)), code);
    }
};

QTEST_GUILESS_MAIN(CliTest)
#include "cli_test.moc"
