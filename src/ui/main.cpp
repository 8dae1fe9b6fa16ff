#include "ui/main_window.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vardelin"));
    QApplication::setDesktopFileName(QStringLiteral("io.vardelin.Vardelin"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/vardelin.png")));

    vardelin::ui::MainWindow window;
    window.show();
    return app.exec();
}
