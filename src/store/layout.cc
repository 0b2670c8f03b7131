// store/layout
