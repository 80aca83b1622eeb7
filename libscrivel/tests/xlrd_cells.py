# The cells of a workbook as xlrd reads them, one a line, numbers as the
# General format shows them: the reference the Excel 97 reader is checked against.
import sys, xlrd
book = xlrd.open_workbook(sys.argv[1])
for sheet in book.sheets():
    for r in range(sheet.nrows):
        for c in range(sheet.ncols):
            cell = sheet.cell(r, c)
            if cell.ctype in (xlrd.XL_CELL_NUMBER, xlrd.XL_CELL_DATE):
                v = cell.value
                print('0' if v == 0 else '%.0f' % v if abs(v) < 1e15 and v == int(v) else '%.15g' % v)
            elif cell.ctype == xlrd.XL_CELL_BOOLEAN:
                print('TRUE' if cell.value else 'FALSE')
            elif cell.ctype == xlrd.XL_CELL_ERROR:
                print(xlrd.error_text_from_code[cell.value])
            elif cell.ctype == xlrd.XL_CELL_TEXT:
                print(cell.value)
