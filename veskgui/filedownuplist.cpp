/*
 * A dialog showing a three-column transfer table. The single-name and list Insert overloads append
 * whole rows at the end, the row/column Insert overwrites one cell of an existing row, and Clear
 * empties the table. Cells must be written into rows that already exist.
 */
#include "filedownuplist.h"

#include "ui_filedownuplist.h"

#include <QHeaderView>
#include <QTableWidgetItem>

FileDownUpList::FileDownUpList(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::FileListDialog>())
{
    ui->setupUi(this);
    ui->filelist->setColumnCount(3);
    ui->filelist->setHorizontalHeaderLabels({ tr("文件"), tr("速度"), tr("完成百分比") });
}

// Runs while ui is still alive: the unique_ptr member is destroyed only after this body.
FileDownUpList::~FileDownUpList() { Clear(); }

void FileDownUpList::Insert(const QString& filename)
{
    const int row = ui->filelist->rowCount();
    ui->filelist->insertRow(row);
    auto* item = new QTableWidgetItem(filename);
    item->setTextAlignment(Qt::AlignCenter);
    ui->filelist->setItem(row, 0, item);
    // Re-applied after each insert so the name column keeps its fixed width.
    ui->filelist->setColumnWidth(0, COLUMNWIDTH);
}

void FileDownUpList::Insert(const QStringList& fileline)
{
    // A list of fewer than three texts adds no row; any texts past the third are ignored.
    if (fileline.size() < 3)
        return;
    const int row = ui->filelist->rowCount();
    ui->filelist->insertRow(row);
    for (int column = 0; column < 3; ++column) {
        auto* item = new QTableWidgetItem(fileline.at(column));
        item->setTextAlignment(Qt::AlignCenter);
        ui->filelist->setItem(row, column, item);
    }
    ui->filelist->setColumnWidth(0, COLUMNWIDTH);
}

void FileDownUpList::Insert(int row, int column, const QString& text)
{
    if (row < 0 || row >= ui->filelist->rowCount() || column < 0
        || column >= ui->filelist->columnCount())
        return;
    // Unlike appended rows, the replacing item keeps the default alignment.
    ui->filelist->setItem(row, column, new QTableWidgetItem(text));
    if (column == 0)
        ui->filelist->setColumnWidth(0, COLUMNWIDTH);
}

// Drops every row and its items; the columns and header labels stay.
void FileDownUpList::Clear() { ui->filelist->setRowCount(0); }

#include "moc_filedownuplist.cpp"
