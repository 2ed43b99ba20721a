// The `verbly` program: a placeholder window until the shell is in place.
#include <QApplication>
#include <QLabel>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("Verbly"));
    label.show();
    return app.exec();
}
