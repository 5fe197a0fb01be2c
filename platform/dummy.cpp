namespace tam {}
