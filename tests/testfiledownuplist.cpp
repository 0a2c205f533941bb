// The transfer list window: its form and its row operations.

#include "filedownuplist.h"

#include <QHeaderView>
#include <QTableWidget>
#include <QtTest>

class TestFileDownUpList final : public QObject {
    Q_OBJECT

    static QTableWidget* table(FileDownUpList& list)
    {
        return list.findChild<QTableWidget*>("filelist");
    }
    static QString cell(FileDownUpList& list, int row, int column)
    {
        const QTableWidgetItem* item = table(list)->item(row, column);
        return item ? item->text() : QStringLiteral("<none>");
    }

private slots:
    void form();
    void rows();
};

void TestFileDownUpList::form()
{
    FileDownUpList list(nullptr);
    QCOMPARE(list.objectName(), QStringLiteral("FileListDialog"));
    QCOMPARE(list.size(), QSize(567, 335));
    QVERIFY(list.windowTitle().isEmpty());
    QTableWidget* filelist = table(list);
    QVERIFY(filelist);
    QCOMPARE(filelist->geometry(), QRect(20, 10, 531, 311));
    QCOMPARE(filelist->columnCount(), 3);
    QStringList headers;
    for (int column = 0; column < 3; ++column)
        headers << filelist->horizontalHeaderItem(column)->text();
    QCOMPARE(headers, (QStringList { "文件", "速度", "完成百分比" }));
    QCOMPARE(filelist->rowCount(), 0);
}

void TestFileDownUpList::rows()
{
    FileDownUpList list(nullptr);
    QTableWidget* filelist = table(list);

    // A cell of a row that does not exist is not written, and no row appears.
    list.Insert(0, 1, QStringLiteral("速度:1kb/s"));
    QCOMPARE(filelist->rowCount(), 0);

    // Rows in call order, the first at the top, names centred, column 0 at 250 px.
    filelist->setColumnWidth(0, 40);
    list.Insert(QStringLiteral("a.txt"));
    list.Insert(QStringLiteral("b.txt"));
    QCOMPARE(filelist->rowCount(), 2);
    QCOMPARE(cell(list, 0, 0), QStringLiteral("a.txt"));
    QCOMPARE(cell(list, 1, 0), QStringLiteral("b.txt"));
    QCOMPARE(filelist->item(0, 0)->textAlignment(), int(Qt::AlignCenter));
    QCOMPARE(filelist->columnWidth(0), COLUMNWIDTH);

    // Progress cells of row 0 are replaced, not appended.
    list.Insert(0, 1, QStringLiteral("速度:1kb/s"));
    list.Insert(0, 2, QStringLiteral("10"));
    list.Insert(0, 1, QStringLiteral("速度:120kb/s"));
    list.Insert(0, 2, QStringLiteral("55"));
    QCOMPARE(filelist->rowCount(), 2);
    QCOMPARE(cell(list, 0, 1), QStringLiteral("速度:120kb/s"));
    QCOMPARE(cell(list, 0, 2), QStringLiteral("55"));
    list.Insert(5, 0, QStringLiteral("x"));
    list.Insert(0, 3, QStringLiteral("x"));
    QCOMPARE(filelist->rowCount(), 2);
    QCOMPARE(filelist->columnCount(), 3);

    // A whole line: three centred cells; a short list adds nothing.
    list.Insert(QStringList { "c.txt", "速度:0kb/s", "0", "ignored" });
    QCOMPARE(filelist->rowCount(), 3);
    QCOMPARE(
        cell(list, 2, 0) + cell(list, 2, 1) + cell(list, 2, 2), QStringLiteral("c.txt速度:0kb/s0"));
    QCOMPARE(filelist->item(2, 2)->textAlignment(), int(Qt::AlignCenter));
    list.Insert(QStringList { "short" });
    QCOMPARE(filelist->rowCount(), 3);

    // Clear empties a table of five rows; the columns stay.
    list.Insert(QStringLiteral("d"));
    list.Insert(QStringLiteral("e"));
    QCOMPARE(filelist->rowCount(), 5);
    list.Clear();
    QCOMPARE(filelist->rowCount(), 0);
    QCOMPARE(filelist->columnCount(), 3);
}

QTEST_MAIN(TestFileDownUpList)
#include "testfiledownuplist.moc"
