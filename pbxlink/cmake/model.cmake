# targets of the model concern
