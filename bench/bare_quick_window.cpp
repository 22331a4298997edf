// The bare floor of the start-up benchmark: a Qt Quick window of the app's size with one
// rectangle and no QML, measured the same way as the app (until the rectangle is drawn).
#include "first_frame_probe.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGSimpleRectNode>

namespace {

class Block : public QQuickItem {
public:
    explicit Block(QQuickItem *parent) : QQuickItem(parent) { setFlag(ItemHasContents); }

protected:
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override
    {
        auto *node = old ? static_cast<QSGSimpleRectNode *>(old) : new QSGSimpleRectNode;
        node->setRect(boundingRect());
        node->setColor(QColor(0x8A, 0x51, 0x00));
        return node;
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQuickWindow window;
    window.setGeometry(200, 120, 480, 760);
    window.setColor(QColor(0xFF, 0xF7, 0xEF));
    Block block(window.contentItem());
    block.setObjectName(QStringLiteral("floor"));
    block.setSize({200, 48});
    block.setPosition({140, 356});
    merlon::bench::reportWhenDrawn(&window, QStringLiteral("floor"));
    window.show();
    return app.exec();
}
